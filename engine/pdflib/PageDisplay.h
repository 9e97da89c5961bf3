#pragma once

// Renders one page onto an output device the way the image scan needs it: 72 by 72 dpi, the
// page's crop box (the media box when it has none), cropping on, no rotation beyond the page's
// own /Rotate, not printing, no abort check, and without annotations (their list is never built,
// so appearance streams never reach the device).

class OutputDev;
class PDFDoc;

// False when the page does not exist or the device declines the page; true once the page's
// contents were interpreted (damaged contents are skipped by the library's interpreter).
bool DisplayPageForScan(PDFDoc *doc, OutputDev *out, int pageNum);
