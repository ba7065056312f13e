// Text files and console blocks of an evaluation run: the per-image and polygon
// diagnostic CSV files, the summary report and the closing block.
//
// A polygon row keeps its score with 4 and its area percentage with 2 decimals;
// it is suspicious when the unrounded area is at least the huge-area limit. The
// per-class table of the report is aggregated from the rows' 2-decimal texts,
// classes in code-point order. Fixed decimals round the exact value, ties to even;
// padding counts code points, as Python's format does.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "trevok/formats/detection_kind.h"

namespace trevok::formats {

struct ImageStats {
  std::string image;
  long long total = 0;
  std::array<long long, kKinds.size()> by_kind = {};  // detections of each kind, in kKinds order
};

struct PolygonDiag {
  std::string image, label, score, area_pct, suspicious;
  long long n_vertices = 0;
};

PolygonDiag polygon_diag(std::string image, std::string label, double score, double area_pct,
                         long long n_vertices, double huge_pct);

// Header row and one row per record, CR LF line ends.
std::string image_stats_csv(const std::vector<ImageStats>& rows);
std::string polygon_diag_csv(const std::vector<PolygonDiag>& rows);

struct EvalSummary {
  std::string date;  // "%Y-%m-%d %H:%M", local time
  std::string images_dir, output_dir, device;
  std::vector<std::string> model_keys;  // every head's key, in report order
  std::vector<std::string> models_loaded;  // keys of the loaded heads
  std::vector<ImageStats> stats;
  std::vector<PolygonDiag> diag;
  long long image_files = 0;  // every image found, unreadable ones included
  long long write_failures = 0;  // annotated images that could not be written
  double total_time = 0;      // seconds
  double huge_pct = 30.0;
  // Output paths as the platform joins them.
  std::string cvat_path, coco_path, stats_path, diag_path, report_path;
};

// Lines without their line ends.
std::vector<std::string> eval_report_lines(const EvalSummary& s);
std::vector<std::string> eval_closing_lines(const EvalSummary& s);

}  // namespace trevok::formats
