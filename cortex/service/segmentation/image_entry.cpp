/*
 * Takes over what the encoder and head produced for an image and prepares an empty result slot for
 * each detected person.
 */
#include "service/segmentation/image_entry.h"

namespace orvane::cortex::service::segmentation {

ImageEntry::ImageEntry(Tensor encoder_input, Rgb8Image analysis_image,
                       std::shared_ptr<const ImageFeatures> features, HeadOutputs head_outputs,
                       PeopleDetection people, std::uint32_t width, std::uint32_t height)
    : encoder_input(std::move(encoder_input)),
      analysis_image(std::move(analysis_image)),
      features(std::move(features)),
      head_outputs(std::move(head_outputs)),
      people(std::move(people)),
      width(width),
      height(height) {
  // The count must come from the member, as the parameter `people` has been moved from. The slots
  // are built in place in the deque.
  for (std::size_t i = 0; i < this->people.persons.size(); ++i) {
    person_results.emplace_back(kImageEntryLock);
  }
}

}  // namespace orvane::cortex::service::segmentation
