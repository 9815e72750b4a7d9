// The bar at the top of the main area while a newer version is published and not put off.

import { useEffect, useRef, useState } from 'react';
import { errorText } from '../lib/errors';
import { useToast } from './toast';
import type { UpdateOffer } from './updates';

// An install with its progress: undefined while not installing, null while the download's size
// is unknown, else the percentage. A failure is told as a toast; the state then returns to idle
// (reached only when the app did not restart).
export function useUpdateInstall(install: (progress: (percent: number | null) => void) => Promise<void>) {
  const toast = useToast();
  const [percent, setPercent] = useState<number | null | undefined>(undefined);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const set = (p: number | null | undefined) => live.current && setPercent(p);

  const start = async () => {
    set(null);
    try {
      await install(set);
    } catch (e) {
      toast(`The update didn't install: ${errorText(e)}`, 'error');
    }
    set(undefined);
  };
  return { percent, start };
}

export function UpdateBar({
  offer,
  install,
  onLater,
}: {
  offer: UpdateOffer;
  install: (progress: (percent: number | null) => void) => Promise<void>;
  onLater: () => void;
}) {
  const { percent, start } = useUpdateInstall(install);
  const installing = percent !== undefined;

  const state = !installing ? 'Your data stays as it is.' : percent === null ? 'Downloading…' : `Downloading… ${percent}%`;
  return (
    <div className="update-bar" role="status">
      <span>
        <b>VISTREL {offer.version} is ready.</b> {state}
      </span>
      <button type="button" className="primary" disabled={installing} onClick={() => void start()}>
        Update and restart
      </button>
      <button type="button" disabled={installing} onClick={onLater}>
        Later
      </button>
    </div>
  );
}
