/*
 * Hands the process to the desktop host's start-up, which does not return.
 */
#include "main/startup.hpp"

int main() {
  corvane_windows::desktop_host_main();
}
