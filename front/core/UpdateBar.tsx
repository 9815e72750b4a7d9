// The bar at the top of the main area while a newer version is published and not put off.

import { useState } from 'react';
import { errorText } from './errors';
import type { UpdateOffer } from './jobs';
import { useToast } from './toast';

export function UpdateBar({
  offer,
  install,
  onLater,
}: {
  offer: UpdateOffer;
  install: (progress: (percent: number | null) => void) => Promise<void>;
  onLater: () => void;
}) {
  const toast = useToast();
  // undefined: not installing; null: installing, share unknown; else the percentage.
  const [percent, setPercent] = useState<number | null | undefined>(undefined);
  const installing = percent !== undefined;

  const start = async () => {
    setPercent(null);
    try {
      await install((p) => setPercent(p));
    } catch (e) {
      toast(`The update didn't install: ${errorText(e)}`, 'error');
    }
    // Reached only when the app did not restart.
    setPercent(undefined);
  };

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
