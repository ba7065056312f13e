#include "trevok/metrics/results_csv.h"

#include <optional>

#include "trevok/text/csv_reader.h"
#include "trevok/text/number_format.h"
#include "trevok/text/pyvalue.h"

namespace trevok::metrics {

namespace {

// One row as DictReader builds it: columns in header order, a cell or nothing (short row).
// `extra` marks a row longer than the header: its surplus sits under a key that is no text,
// which a name search reaching it cannot look into.
struct Row {
  std::vector<std::pair<std::string, std::optional<std::string>>> cells;
  bool extra = false;
};

// The outcome of a cell lookup: a value, no value, or a search that could not go on.
struct Lookup {
  std::optional<double> value;
  bool broken = false;
};

Row make_row(const std::vector<std::string>& header, const std::vector<std::string>& record) {
  Row row;
  auto put = [&row](const std::string& key, std::optional<std::string> value) {
    for (auto& cell : row.cells) {
      if (cell.first == key) {
        cell.second = std::move(value);
        return;
      }
    }
    row.cells.emplace_back(key, std::move(value));
  };
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i < record.size()) {
      put(header[i], record[i]);
    } else {
      put(header[i], std::nullopt);
    }
  }
  row.extra = record.size() > header.size();
  return row;
}

Lookup cell(const Row& row, std::string_view needle) {
  for (const auto& [name, text] : row.cells) {
    if (name.find(needle) == std::string::npos) continue;
    if (!text) return {};
    return {text::try_py_float(*text), false};
  }
  return {std::nullopt, row.extra};
}

const std::pair<const char*, const char*> kBoxKeys[] = {
    {"mAP50", "mAP50(B)"},
    {"mAP50_95", "mAP50-95(B)"},
    {"precision", "precision(B)"},
    {"recall", "recall(B)"},
};
const std::pair<const char*, const char*> kMaskKeys[] = {
    {"mask_mAP50", "mAP50(M)"},
    {"mask_mAP50_95", "mAP50-95(M)"},
    {"mask_precision", "precision(M)"},
    {"mask_recall", "recall(M)"},
};

}  // namespace

double round_metric(double value) { return text::round_decimal(value, kMetricDigits); }

std::vector<std::pair<std::string, double>> results_csv_metrics(std::string_view csv_text) {
  std::vector<std::pair<std::string, double>> out;
  const auto records = text::csv_records(csv_text);
  if (records.empty()) return out;
  const auto& header = records.front();
  std::vector<Row> rows;
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (!records[i].empty()) rows.push_back(make_row(header, records[i]));
  }
  if (rows.empty()) return out;

  bool segment = false;
  for (const auto& cellpair : rows.front().cells) {
    if (cellpair.first.find("(M)") != std::string::npos) {
      segment = true;
      break;
    }
  }
  if (!segment && rows.front().extra) return out;  // the search met the surplus key

  auto fitness = [segment](const Row& row, bool& broken) {
    Lookup box = cell(row, "mAP50-95(B)");
    if (box.broken) {
      broken = true;
      return 0.0;
    }
    double f = box.value.value_or(0.0);
    if (segment) {
      Lookup mask = cell(row, "mAP50-95(M)");
      if (mask.broken) {
        broken = true;
        return 0.0;
      }
      f += mask.value.value_or(0.0);
    }
    return f;
  };

  bool broken = false;
  const Row* best = &rows.front();
  double best_fitness = fitness(*best, broken);
  for (std::size_t i = 1; i < rows.size() && !broken; ++i) {
    const double f = fitness(rows[i], broken);
    if (!broken && f > best_fitness) {
      best = &rows[i];
      best_fitness = f;
    }
  }
  if (broken) return out;

  auto collect = [&](const auto& keys) {
    for (const auto& [label, needle] : keys) {
      Lookup found = cell(*best, needle);
      if (found.broken) return false;
      if (found.value) out.emplace_back(label, round_metric(*found.value));
    }
    return true;
  };
  if (collect(kBoxKeys) && segment) collect(kMaskKeys);
  return out;
}

}  // namespace trevok::metrics
