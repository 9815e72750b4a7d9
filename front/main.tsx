import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './core/App';

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root element.');

createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
