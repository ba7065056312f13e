// The CSV readers: records as Python's csv module reads them, and the metrics of an
// Ultralytics results.csv.
#include <exception>
#include <string_view>

#include "fuzz_support.h"
#include "trevok/metrics/results_csv.h"
#include "trevok/text/csv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  trevok::text::csv_records(text);
  try {
    trevok::metrics::results_csv_metrics(text);
  } catch (const std::exception&) {
  }
  return 0;
}
