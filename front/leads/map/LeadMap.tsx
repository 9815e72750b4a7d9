// The Leads screen's map view, loaded as its own chunk the first time it is opened (with
// Leaflet and its style sheet), so the rest of the app never pays for the map library.

import 'leaflet/dist/leaflet.css';
import { useEffect, useRef } from 'react';
import { type LeadMapView, createLeadMap } from './leafletMap';
import { LEGEND } from './mapStyle';
import type { LeadSummary } from '../shared/types';

interface LeadMapProps {
  leads: readonly LeadSummary[];
  home: { lat: number; lng: number } | null;
  radiusKm: number;
  onOpen: (id: string) => void;
}

export function LeadMap({ leads, home, radiusKm, onOpen }: LeadMapProps) {
  const box = useRef<HTMLDivElement>(null);
  const view = useRef<LeadMapView | null>(null);
  const opener = useRef(onOpen);
  useEffect(() => {
    opener.current = onOpen;
  }, [onOpen]);

  // The map is made once; its size follows the box.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const made = createLeadMap(el, (id) => opener.current(id));
    view.current = made;
    const sized = new ResizeObserver(() => made.resize());
    sized.observe(el);
    return () => {
      sized.disconnect();
      made.destroy();
      view.current = null;
    };
  }, []);

  const homeLat = home?.lat;
  const homeLng = home?.lng;
  useEffect(() => {
    const at = homeLat !== undefined && homeLng !== undefined ? { lat: homeLat, lng: homeLng } : null;
    view.current?.show(leads, at, radiusKm);
  }, [leads, homeLat, homeLng, radiusKm]);

  return (
    <div className="lead-map">
      <div ref={box} className="lead-map-view" />
      <ul className="lead-map-legend" aria-label="Marker colours by score">
        {LEGEND.map(({ label, style }) => (
          <li key={label}>
            <span
              className={style.hollow ? 'lead-map-mark hollow' : 'lead-map-mark'}
              style={{ background: style.hollow ? 'transparent' : style.fill, borderColor: style.stroke }}
              aria-hidden="true"
            />
            {label}
          </li>
        ))}
      </ul>
    </div>
  );
}
