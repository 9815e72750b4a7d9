// E-mail documents draw the logo only at its measured size, which they read from the logo cache.

import { useEffect, useState } from 'react';
import { cachedLogoSize, measureLogo } from './compose';

// A number that changes once the logo at `url` has been measured: a preview that depends on it
// composes again with the logo in.
export function useMeasuredLogo(url: string): number {
  const [measured, setMeasured] = useState(0);
  useEffect(() => {
    if (!url || cachedLogoSize(url)) return;
    let live = true;
    measureLogo(url).then((size) => live && size && setMeasured((n) => n + 1));
    return () => {
      live = false;
    };
  }, [url]);
  return measured;
}
