// A reader run on a worker thread that hands its images over while it reads, so
// that the caller's thread can turn them into records in the meantime.
//
// The reader gets an ImagesReady callback; each call moves the images that are new
// since the call before (with their entries), the entries that older images gained
// (`touched`) and the label texts new since then into one batch. next() waits for
// the next batch; once the reader has returned and every batch is taken it returns
// false, and finish() gives the list the reader returned, whose entries are not yet
// handed over, or throws the reader's error. stop() makes the reader's next report
// throw (ending it early) and joins the worker; the destructor calls it. The worker
// always ends before stop() returns; call it without holding a lock the reader's
// callbacks may need.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "trevok/formats/image_list.h"

namespace trevok::formats {

struct ImageBatch {
  std::vector<ImageEntry> images;                         // new images, with their entries
  std::vector<std::pair<std::size_t, ImageEntry>> more;   // entries for images sent before
  std::vector<std::string> labels;                        // label texts new since the batch before
};

class ImageStream {
 public:
  using Read = std::function<ImageList(const ImagesReady&)>;

  explicit ImageStream(Read read);
  ~ImageStream();
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;

  bool next(ImageBatch& batch);
  ImageList finish();
  void stop();

 private:
  void work();
  void report(ImageList& list, const std::vector<std::size_t>& touched);

  Read read_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<ImageBatch> batches_;
  bool done_ = false;
  bool abandoned_ = false;
  std::exception_ptr error_;
  ImageList last_;
  std::size_t sent_images_ = 0;  // worker only
  std::size_t sent_labels_ = 0;  // worker only
  std::thread worker_;
};

}  // namespace trevok::formats
