// CVAT for Images 1.1 XML into the canonical image list.
//
// Every direct child `image` of the root becomes one ImageEntry (id "0", name "",
// sizes 0 when missing; a non-empty `subset` attribute names it "<subset>/<name>"; sizes by int(), box corners by float()); its direct
// children box, polygon (>= 3 points), polyline (>= 2), points (one keypoint per
// point) and tag become entries, each kind in its own document order. `labels`
// holds every shape label, also of shapes dropped for too few points.
// Throws XmlSyntaxError for malformed XML, its message beginning with the path (the
// strict check of xml_strict.h: also repeated attributes, unknown entities, bad
// character references), OSError for
// an unreadable file and ValueError for a size or coordinate that is not a number.
// Entities a document type declares are refused where used, never expanded, and
// external entities never fetched.
// `ready`, when given, hears of the images read so far (each complete when
// reported, so `touched` stays empty).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trevok/formats/image_list.h"

namespace trevok::formats {

ImageList parse_cvat_xml(const std::string& path, const ImagesReady& ready = {});

// The CVAT file to read for `path`: the path itself unless it is a folder, else
// the first "*.xml" entry whose root sniffs as CVAT; ValueError
// "CVAT: no CVAT .xml found in <path>" when there is none.
std::string cvat_file_for(const std::string& path);

// The (x, y) pairs of a points text "x1,y1;x2,y2;..."; malformed pairs are skipped.
std::vector<Point> parse_cvat_points(std::string_view text);

// The same, appending to `out`.
void append_cvat_points(std::string_view text, std::vector<Point>& out);

}  // namespace trevok::formats
