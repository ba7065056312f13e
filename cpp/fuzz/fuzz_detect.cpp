// Format detection: the XML and JSON sniffers on one file, then a folder holding it.
#include <exception>

#include "fuzz_support.h"
#include "trevok/formats/detect_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trevok::formats;
  const std::string xml = trevok::fuzz::input_file("a.xml", data, size);
  const std::string json = trevok::fuzz::input_file("a.json", data, size);
  try {
    sniff_xml(xml);
    sniff_json(json);
    detect_format(xml);
    detect_format(json);
    detect_format(trevok::fuzz::scratch_folder());
  } catch (const std::exception&) {
  }
  return 0;
}
