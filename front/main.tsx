import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { connectHooks } from './app/hooks';
import { ToastProvider } from './core/ui/toast';

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root element.');

connectHooks();

createRoot(root).render(
  <StrictMode>
    <ToastProvider>
      <App />
    </ToastProvider>
  </StrictMode>,
);
