// The page's side of the native runtime. Calls go out as one POST each to the
// call path; events come in through the receiver that the window's start-up
// script installs, as a JSON text that is parsed here and never evaluated.
//
//   import { command, on } from "./kestrune-runtime.js";
//   const off = on("kestrune:state", (view) => render(view));
//   const result = await command({ type: "state" }, { signal });

export const bridgeCommandName = "kestrune.Bridge.Command";
const callPath = "/_kestrune/call";
const eventType = "kestrune-runtime:event";

let sequence = 0;
function newCallId() {
  sequence += 1;
  const random = Math.floor(Math.random() * 0x100000000).toString(36);
  return `${Date.now().toString(36)}-${sequence.toString(36)}-${random}`;
}

async function post(body) {
  const response = await fetch(callPath, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
    cache: "no-store",
  });
  if (!response.ok) throw new Error(`runtime call refused with status ${response.status}`);
  return response.json();
}

function abortError() {
  return new DOMException("The call was cancelled.", "AbortError");
}

// Calls a bound native method; aborting the signal cancels the waiting call,
// which then answers on its own (the bridge reports "CANCELLED").
export function callByName(methodName, args, options = {}) {
  const { signal } = options;
  if (signal && signal.aborted) return Promise.reject(abortError());
  const callId = newCallId();
  const cancel = () => {
    post({ object: 10, method: 0, args: { "call-id": callId } }).catch(() => {});
  };
  if (signal) signal.addEventListener("abort", cancel, { once: true });
  return post({ object: 0, method: 0, args: { "call-id": callId, methodName, args } }).finally(() => {
    if (signal) signal.removeEventListener("abort", cancel);
  });
}

export function command(record, options) {
  return callByName(bridgeCommandName, [record], options);
}

// Read-only system queries: 0 environment, 1 appearance, 2 capabilities, 3 flags.
export function system(method) {
  return post({ object: 8, method });
}

// Calls the listener with the data of every event of that name; returns the removal.
export function on(name, listener) {
  const handler = (event) => {
    if (event.detail && event.detail.name === name) listener(event.detail.data);
  };
  window.addEventListener(eventType, handler);
  return () => window.removeEventListener(eventType, handler);
}
