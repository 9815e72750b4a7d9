// jsPDF's browser build, imported by its path so that Vitest runs the code the window runs (the
// package hands Node its own build). Its types are the package's.
declare module 'jspdf/dist/jspdf.es.min.js' {
  export * from 'jspdf';
}
