// Long study replies of the shapes students get: maths, code, tables and all of them at once.
// Each one fills several screens, and the maths puts KaTeX's hidden MathML copy (an absolutely
// positioned element) into the page many times over. Used by the frame tests and the
// long-conversation and reload benchmarks.

const derivation = (n) => String.raw`### Step ${n}

Differentiating term by term gives $\frac{\partial}{\partial x_${n}} \sum_{i=1}^{n} a_i x_i^2 = 2 a_${n} x_${n}$, so

$$\nabla f(x) = \begin{pmatrix} 2 a_1 x_1 \\ \vdots \\ 2 a_n x_n \end{pmatrix}, \qquad \int_0^{${n}} t^2 \, dt = \frac{${n}^3}{3}$$

and the Hessian $H_{ij} = 2 a_i \delta_{ij}$ is diagonal.
`;

const codeBlock = (n) => '```python\n' + String.raw`def newton_step_${n}(f, df, x, tol=1e-9):
    """One Newton step for f(x) = 0, stopping below tol."""
    fx = f(x)
    if abs(fx) < tol:
        return x, True
    slope = df(x)
    if slope == 0:
        raise ZeroDivisionError("flat tangent at x = %r" % x)
    return x - fx / slope, False


for guess in range(${n}, ${n + 10}):
    x, done = newton_step_${n}(lambda v: v * v - 2, lambda v: 2 * v, float(guess))
    print(guess, x, done)
` + '```\n';

const table = (n) => `| Method ${n} | Order | Cost per step | Needs |
|---|---:|---|---|
| Bisection | 1 | one evaluation | a sign change |
| Secant | 1.618 | one evaluation | two starting points |
| Newton | 2 | evaluation and derivative | a good start |
| Halley | 3 | two derivatives | a smooth function |
`;

const prose = (n) => `Paragraph ${n}: a root finder trades the cost of each step against how fast the `
  + 'error shrinks. Linear convergence halves the error a fixed number of times per step, quadratic '
  + "convergence doubles the number of correct digits, which is why Newton's method wins once it "
  + `is close, and why it can wander off when it is not.

- **Pick a bracket** when you can: it never fails.
- **Switch to Newton** near the root, where the tangent is a good model.
- **Check the derivative** before dividing by it.
`;

const repeat = (count, part) => Array.from({ length: count }, (_, i) => part(i + 1)).join('\n');

// [name, Markdown] for six replies, one of each shape.
export const LONG_REPLIES = [
  ['maths', `## Gradients\n\n${repeat(6, derivation)}`],
  ['code', `## Newton's method in Python\n\n${repeat(4, (n) => `${prose(n)}\n${codeBlock(n)}`)}`],
  ['tables', `## Comparing root finders\n\n${repeat(5, (n) => `${table(n)}\n${prose(n)}`)}`],
  ['everything', `## The whole picture\n\n${repeat(3, (n) => [derivation(n), codeBlock(n),
    table(n), prose(n)].join('\n'))}`],
  ['maths in a table', `## Formulas at a glance\n\n| Rule | Formula |\n|---|---|\n${
    repeat(12, (n) => `| rule ${n} | $\\frac{d}{dx} x^{${n}} = ${n} x^{${n - 1}}$ |`)}\n\n${
    repeat(3, derivation)}`],
  ['long prose', `## Reading list\n\n${repeat(10, prose)}`],
];

// Fills the conversation of `tab` with one turn per Markdown reply in `replies`, asked as
// "Question <n>": through the routes the page uses (quicker than typing each), then handed to
// the page as its saved state, as if it had drawn them, for the next reload to take up.
export async function fillConversation(stack, tab, replies) {
  await stack.script(...replies.map((content) => ({ content })));
  await tab.page.evaluate(async (n) => {
    const key = 'study-assistant.conversation';
    const state = JSON.parse(sessionStorage.getItem(key));
    for (let i = 1; i <= n; i += 1) {
      const text = `Question ${i}`;
      const answer = await fetch('/api/chat', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ session_id: state.sessionId, message: text }),
      }).then((reply) => reply.json());
      state.entries.push({ kind: 'user', text },
        { kind: 'reply', markdown: answer.response, html: answer.response_html, tools: [] });
      state.contentSize = answer.content_size;
    }
    state.transcriptLength = 1 + 2 * n;
    sessionStorage.setItem(key, JSON.stringify(state));
  }, replies.length);
}
