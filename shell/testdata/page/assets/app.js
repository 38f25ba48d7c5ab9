// A page that uses the runtime the way the real front end does; the GUI tests
// read window.results.
import { command, on, system } from "./kestrune-runtime.js";

const results = { moduleRan: true, views: [], answers: [], submits: 0 };
window.results = results;

on("kestrune:state", (view) => results.views.push(view));
document.getElementById("form").addEventListener("submit", () => {
  results.submits += 1;
});

window.runCommand = (record, abortAfterMs) => {
  const controller = new AbortController();
  if (abortAfterMs !== undefined) setTimeout(() => controller.abort(), abortAfterMs);
  return command(record, { signal: controller.signal }).then(
    (answer) => results.answers.push(answer),
    (error) => results.answers.push({ failed: String(error) }),
  );
};
window.runSystem = (method) => system(method);

window.runCommand({ type: "state" });
