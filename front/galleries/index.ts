// The galleries module as the other layers reach it: loaded lazily (`import('../galleries')`), so
// no lower module holds it at load and no load-order cycle forms. Loading it registers the gallery
// pages' "fav" and "view" handlers.

export {
  type Gallery,
  type GalleryPhoto,
  addFolder,
  createGallery,
  galleriesRoot,
  isLocked,
  makeFolderNow,
  movePhoto,
  onProjectBooked,
  projectFolder,
  removePhoto,
  syncFolder,
  updateGallery,
  zipInfo,
} from './galleries';
export { galleryHtml } from './galleryPage';
export {
  closeExpiredGalleries,
  closeGallery,
  closeOldProjectPages,
  publishGallery,
  refreshProofPages,
  resumeUnlocks,
  rewriteGalleryPage,
  unlockGalleries,
  unpublishGallery,
} from './lifecycle';
export { uploadGallery } from './upload';
export { defaultWatermarkText, watermarkSpec } from './watermark';
