#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "trevok/errors.h"
#include "trevok/formats/image_stream.h"

using namespace trevok::formats;

namespace {

// A reader of `n` images, one box each, reporting after every image; image 0 gains
// one more box after its report. Image 3's box carries a second label.
ImageList read_boxes(const ImagesReady& ready, int n) {
  ImageList list;
  for (int i = 0; i < n; ++i) {
    ImageEntry im;
    im.id = std::to_string(i);
    im.name = "img" + std::to_string(i) + ".png";
    im.bboxes.push_back({list.intern(i == 3 ? "bus" : "car"), 0, 0, 1, 1});
    list.images.push_back(std::move(im));
    std::vector<std::size_t> touched;
    if (i == 2) {
      list.images[0].bboxes.push_back({list.intern("car"), 1, 1, 2, 2});
      touched.push_back(0);
    }
    ready(list, touched);
  }
  list.images[1].bboxes.push_back({list.intern("late"), 2, 2, 3, 3});  // never reported
  list.collect_labels();
  return list;
}

}  // namespace

TEST(ImageStream, HandsEveryImageAndEntryOverOnce) {
  ImageStream stream([](const ImagesReady& ready) { return read_boxes(ready, 5); });
  std::vector<std::string> names, labels;
  std::vector<std::size_t> boxes;
  ImageBatch b;
  while (stream.next(b)) {
    for (const ImageEntry& im : b.images) names.push_back(im.name), boxes.push_back(im.bboxes.size());
    for (const auto& [i, more] : b.more) boxes.at(i) += more.bboxes.size();
    labels.insert(labels.end(), b.labels.begin(), b.labels.end());
  }
  ImageList last = stream.finish();
  ASSERT_EQ(last.images.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) boxes[i] += last.images[i].bboxes.size();
  EXPECT_EQ(names, (std::vector<std::string>{"img0.png", "img1.png", "img2.png", "img3.png", "img4.png"}));
  EXPECT_EQ(boxes, (std::vector<std::size_t>{2, 2, 1, 1, 1}));
  EXPECT_EQ(labels, (std::vector<std::string>{"car", "bus"}));
  EXPECT_EQ(last.label_texts.size(), 3u);  // "late" only in the returned list
  EXPECT_EQ(last.labels, (std::vector<std::string>{"bus", "car", "late"}));
}

TEST(ImageStream, ReaderErrorsComeBackFromFinish) {
  ImageStream stream([](const ImagesReady& ready) -> ImageList {
    read_boxes(ready, 2);
    throw trevok::ValueError("bad file");
  });
  ImageBatch b;
  int batches = 0;
  while (stream.next(b)) ++batches;
  EXPECT_EQ(batches, 2);
  EXPECT_THROW(stream.finish(), trevok::ValueError);
}

TEST(ImageStream, StopEndsTheReaderAtItsNextReport) {
  std::atomic<bool> ended{false};
  {
    // A reader that would report for ever: only the stop can end it.
    ImageStream stream([&](const ImagesReady& ready) -> ImageList {
      struct Flag {
        std::atomic<bool>& ended;
        ~Flag() { ended = true; }
      } flag{ended};
      ImageList list;
      for (;;) ready(list, {});
    });
    ImageBatch b;
    ASSERT_TRUE(stream.next(b));
    stream.stop();
    EXPECT_TRUE(ended.load());  // the worker has ended before stop returns
  }
}
