// Hands results to the test build of the host: a navigation to the report host, which that
// build's navigation hook records and cancels. The page itself stays where it is.
// Reports leave one at a time, half a second apart: a navigation started while another is still
// pending would replace it. The pause is no guess at the machine's speed: the navigation starts
// from a timer due at once, and timers run in the order they are due, so by the time the pause
// ends the report has gone to the host, however busy the machine. Answers a promise that settles
// then; what the page does after it (a command, another navigation) reaches the host after the
// report.
let lastReport = Promise.resolve();
export function report(scenario, checks) {
  const payload = encodeURIComponent(JSON.stringify({ scenario, checks }));
  lastReport = lastReport.then(() => {
    window.location.href = `bench://e2e-report.localhost/?r=${payload}`;
    return new Promise((resolve) => setTimeout(resolve, 500));
  });
  return lastReport;
}

// Runs `call` and answers {ok, value} or {ok: false, error}, or {timeout: true} after `ms`:
// generous, for a busy machine; where no answer is the expected outcome, the caller waits once for
// all of its calls together.
export async function settle(call, ms = 20000) {
  const timeout = new Promise((resolve) => setTimeout(() => resolve({ timeout: true }), ms));
  const outcome = call().then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
  return Promise.race([outcome, timeout]);
}
