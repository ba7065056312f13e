// Validation metrics of a YOLO head from the results.csv that Ultralytics writes per epoch.
//
// The rows are read as Python's csv.DictReader reads them (first record = column names,
// empty records skipped, short rows padded with missing cells, a repeated column name
// keeping its first place and its last cell). The best row is the one with the highest
// fitness, mAP50-95(B) plus, for a segmentation run (a column name holding "(M)"),
// mAP50-95(M), a missing or unparsable value counting 0; a tie keeps the earlier epoch.
// A cell is found by the first column whose name contains the needle and parsed with
// float()'s rules; from the best row come, in order, the box keys mAP50, mAP50_95,
// precision, recall and for segmentation runs mask_mAP50, mask_mAP50_95, mask_precision,
// mask_recall, each rounded like round(x, 4). Keys without a value are left out; a text
// with no rows gives nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevok::metrics {

// Decimal places every reported metric is rounded to.
constexpr int kMetricDigits = 4;

// round(value, 4) with the interpreter's rules (ties to even on the exact value).
double round_metric(double value);

std::vector<std::pair<std::string, double>> results_csv_metrics(std::string_view csv_text);

}  // namespace trevok::metrics
