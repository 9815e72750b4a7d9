import { describe, expect, it } from 'vitest';
import { photoFactsLine } from './photoFacts';
import { emptyFacts } from './siteFacts';

const none = emptyFacts().photos;

describe('photoFactsLine', () => {
  it.each([
    { name: 'nothing measured', photos: {}, line: '0 photos on the homepage.' },
    { name: 'one photo', photos: { imageCount: 1 }, line: '1 photo on the homepage.' },
    {
      name: 'measured, largest known',
      photos: { imageCount: 12, measuredCount: 6, lowResCount: 3, maxLongSide: 1600 },
      line: '12 photos on the homepage · 3 of 6 measured under 1000 px (largest 1600 px).',
    },
    {
      name: 'measured, largest unknown',
      photos: { imageCount: 4, measuredCount: 2, lowResCount: 0 },
      line: '4 photos on the homepage · 0 of 2 measured under 1000 px.',
    },
    {
      name: 'stock, camera files and a gallery',
      photos: { imageCount: 5, stockSources: ['Unsplash', 'Pexels'], cameraFileNames: ['a/IMG_0001.jpg', 'DSC_1234.jpg'], hasGallery: true },
      line: '5 photos on the homepage · stock from Unsplash, Pexels · 2 straight off a phone or camera · gallery page linked.',
    },
    {
      name: 'listing under ten',
      photos: { imageCount: 2, listingPhotoCount: 9, listingOwnerPhotoCount: 2 },
      line: '2 photos on the homepage · 9 listing photos, 2 from the owner.',
    },
    {
      name: 'listing at ten shows 10+',
      photos: { imageCount: 2, listingPhotoCount: 10, listingOwnerPhotoCount: 0 },
      line: '2 photos on the homepage · 10+ listing photos, 0 from the owner.',
    },
    {
      name: 'listing checked, owner unknown',
      photos: { imageCount: 2, listingPhotoCount: 0, listingOwnerPhotoCount: null },
      line: '2 photos on the homepage · 0 listing photos, 0 from the owner.',
    },
  ])('$name', ({ photos, line }) => {
    expect(photoFactsLine({ photos: { ...none, ...photos } })).toBe(line);
  });

  it('is empty without photo facts', () => {
    expect(photoFactsLine(null)).toBe('');
    expect(photoFactsLine({} as never)).toBe('');
  });
});
