// The page's side of the typesetting worker (typeset_worker.js): one job at a time, each with a
// time-out after which the worker is ended (the only way to stop a job that runs away) and a new
// one started for the next job. The page's main thread never runs highlight.js or KaTeX, so no
// reply can freeze it.

import { keep, openEarly, recall } from './typeset_cache.js';
import { inFrame } from './ui.js';

// How long one code block or formula may take before it is shown as it is.
export const JOB_TIME_LIMIT_MS = 4000;
const WORKER_URL = new URL('./typeset_worker.js', import.meta.url);

let worker = null;
// The worker has loaded its libraries: a job's time starts only then, so a slow start on a busy
// machine does not count against the first job.
let ready = false;
let broken = false;
let nextId = 1;
let running = null;
const waiting = [];

// Why a job gave no HTML, as the page tells the user.
const SLOW = 'took too long';
const FAILED = 'could not be typeset';
const UNAVAILABLE = 'the typesetting libraries did not load';
// After this many jobs of one reply took too long, its other jobs are not tried.
const SLOW_JOBS_PER_REPLY = 2;

function finish(answer) {
  clearTimeout(running.timer);
  const { resolve } = running;
  running = null;
  resolve(answer);
  pump();
}

function startWorker() {
  try {
    worker = new Worker(WORKER_URL, { type: 'module' });
  } catch {
    broken = true;
    return;
  }
  ready = false;
  worker.onmessage = ({ data }) => {
    if (data.ready) {
      ready = true;
      pump();
    } else if (running && data.id === running.id) {
      finish(data);
    }
  };
  // Before it is ready, the libraries failed to load: every job from now on is skipped. Later,
  // the worker died on a job (out of memory): that job failed, and a new worker takes the next.
  worker.onerror = (event) => {
    event.preventDefault();
    broken = !ready;
    worker.terminate();
    worker = null;
    if (running) finish({ skipped: broken ? UNAVAILABLE : FAILED });
    else pump();
  };
}

function pump() {
  if (running || waiting.length === 0) return;
  if (!worker && !broken) startWorker();
  if (!ready && !broken) return;
  const job = waiting.shift();
  const skipped = broken ? UNAVAILABLE : job.abandoned?.();
  if (skipped) {
    job.resolve({ skipped });
    pump();
    return;
  }
  running = job;
  job.timer = setTimeout(() => {
    worker.terminate();
    worker = null;
    finish({ skipped: SLOW });
  }, JOB_TIME_LIMIT_MS);
  worker.postMessage(job.message);
}

// Starts the worker in the background, so that it has loaded its libraries (most of the page's
// weight) by the time the first reply comes, and opens the kept answers.
export function warmUp() {
  openEarly();
  if (!worker && !broken) startWorker();
}

// Resolves to {html} ({html, language} for code) or {skipped: why, as the page says it}; never
// rejects. A job is {kind: 'code', source, language} (language: the fence's, when it named one)
// or {kind: 'math', tex, display}. `abandoned()`, asked
// when the job's turn comes, returns why it is no longer worth running, or nothing. An answer
// kept from before (typeset_cache.js: a reload) comes at once, without the worker. With `fresh`
// (a reply as it arrives: what it holds is new, almost always) none is looked for, so that no
// job waits for a look-up first; its answers are kept all the same.
export async function typeset(job, abandoned, { fresh = false } = {}) {
  const kept = fresh ? null : await recall(job);
  if (kept) return kept;
  const answer = await queued(job, abandoned);
  keep(job, answer);
  return answer;
}

function queued(job, abandoned) {
  return new Promise((resolve) => {
    const id = nextId;
    nextId += 1;
    waiting.push({ id, resolve, abandoned, message: { id, ...job } });
    pump();
  }).then((answer) => (answer.error !== undefined ? { skipped: FAILED } : answer));
}

// The typesetting of one reply: its jobs, the limits on them, and what was skipped and why.
export class ReplyTypesetting {
  // `fresh`: a reply as it arrives, whose answers are kept but not looked for (see typeset()).
  constructor({ fresh = false } = {}) {
    this.fresh = fresh;
    this.jobs = [];
    this.slowJobs = 0;
    this.skipped = []; // {what: 'formula' | 'code block', reason}
  }

  // Runs `job` unless the reply is out of time; `show(answer, why)` gets {html, language}, or
  // null and the reason it was skipped.
  add(what, job, show) {
    this.jobs.push((async () => {
      const answer = await typeset(job, () => (this.slowJobs >= SLOW_JOBS_PER_REPLY
        ? 'other parts of this reply took too long' : null), { fresh: this.fresh });
      if (answer.skipped === SLOW) this.slowJobs += 1;
      if (answer.skipped) this.skip(what, answer.skipped);
      // Answers often come many at once (the worker is quicker than the page's layout).
      await inFrame(() => show(answer.skipped ? null : answer, answer.skipped),
        answer.html?.length ?? 0);
    })());
  }

  skip(what, reason) {
    this.skipped.push({ what, reason });
  }

  // Resolves once every job has been shown or skipped.
  done() {
    return Promise.all(this.jobs);
  }
}
