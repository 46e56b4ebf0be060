// Hands results to the test build of the host: a navigation to the report host, which that
// build's navigation hook records and cancels. The page itself stays where it is.
// Reports leave one at a time, half a second apart: a navigation started while another is still
// pending would replace it.
let lastReport = Promise.resolve();
export function report(scenario, checks) {
  const payload = encodeURIComponent(JSON.stringify({ scenario, checks }));
  lastReport = lastReport.then(() => {
    window.location.href = `bench://e2e-report.localhost/?r=${payload}`;
    return new Promise((resolve) => setTimeout(resolve, 500));
  });
}

// Runs `call` and answers {ok, value} or {ok: false, error}, or {timeout: true} after `ms`.
export async function settle(call, ms = 3000) {
  const timeout = new Promise((resolve) => setTimeout(() => resolve({ timeout: true }), ms));
  const outcome = call().then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
  return Promise.race([outcome, timeout]);
}
