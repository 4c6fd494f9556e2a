// A long study answer in Markdown (headings, lists, code, tables, maths), for the benchmarks of
// the page while a reply streams (stream_bench.mjs, reload_stream.mjs).

// One section of a study answer; repeated (numbered) up to the reply's size.
function section(n) {
  return `## ${n}. Gradient descent, step ${n}

We minimise $L(\\theta)$ by stepping against its gradient, with a **learning rate** $\\eta$ that
is neither too small nor too large; step ${n} repeats the update with fresh numbers.

- compute the gradient $\\nabla L$ on a batch
- move the weights by $-\\eta \\nabla L$
- check the loss and stop once it no longer falls

\`\`\`python
def step_${n}(w, grad, lr=0.1):
    """One update of the weights."""
    return [wi - lr * gi for wi, gi in zip(w, grad)]
\`\`\`

| rate | steps | remark |
|---|---:|---|
| 0.01 | ${1000 + n} | slow |
| 0.1 | ${100 + n} | good |

$$\\theta_{t+1} = \\theta_t - \\eta \\, \\nabla_\\theta L(\\theta_t) + ${n}$$

`;
}

// At least `bytes` characters of sections.
export function longReply(bytes) {
  let text = '';
  for (let n = 1; text.length < bytes; n += 1) text += section(n);
  return text;
}
