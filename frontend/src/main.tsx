import { backend, started } from './start';
import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import './styles.css';
import './sheets.css';

await started;
const root = createRoot(document.getElementById('root')!);
// The first render and its effects run now, not a task later: the first
// "state" request leaves some 40 ms sooner on a cold start.
flushSync(() =>
  root.render(
    <StrictMode>
      <App backend={backend} />
    </StrictMode>,
  ),
);
