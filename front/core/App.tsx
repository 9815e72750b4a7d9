import { useEffect, useState } from 'react';
import { errorText } from './errors';
import { loadSettings } from './settings';

// The root until the app shell lands: opens the database and loads the settings at start.
export function App() {
  const [problem, setProblem] = useState('');
  useEffect(() => {
    loadSettings().catch((e: unknown) => setProblem(`The settings could not be loaded: ${errorText(e)}`));
  }, []);
  return <main>{problem && <p role="alert">{problem}</p>}</main>;
}
