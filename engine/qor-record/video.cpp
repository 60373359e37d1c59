#include "qor-record/video.hpp"

namespace qor::record::video {
void run(VideoJob job) { report_failure(*job.shared, "視訊擷取", core::EngineError::other("not built")); }
}  // namespace qor::record::video
