// Evaluated before React's modules, so that the native backend's runtime
// import runs while React loads.
import { runtimeSettled, selectBackend } from './backend';

export const backend = selectBackend();

// The first render waits for the runtime, but never long: a runtime that
// does not load must not keep the window blank.
export const started = runtimeSettled(backend, 250);
