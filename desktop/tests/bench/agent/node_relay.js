// The same relay in Node.js, for comparison: start the agent, ask it for a flood of lines, and
// turn each line into the page's event payload (check it is JSON, then serialise the payload).
'use strict';
const { spawn } = require('child_process');
const readline = require('readline');

const [agent, size, count] = process.argv.slice(2);
const wanted = Number(count);
const child = spawn(agent, [], { stdio: ['pipe', 'pipe', 'ignore'] });
const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
let seen = 0;
let bytes = 0;
let payloadBytes = 0;
const start = process.hrtime.bigint();
lines.on('line', (line) => {
  JSON.parse(line);
  const payload = JSON.stringify({ frame: line + '\n', generation: 1 });
  payloadBytes += payload.length;
  bytes += line.length + 1;
  if (++seen === wanted) {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(JSON.stringify({ lines: seen, bytes, payloadBytes, seconds }));
    child.kill('SIGKILL');
    process.exit(0);
  }
});
child.stdin.write(JSON.stringify({ t: 'flood', count: wanted, size: Number(size) }) + '\n');
