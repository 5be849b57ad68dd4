// The only user of the build manifest header, which changes on every build.
#include "agent/startup.h"
#include "agent_generated/build_manifest.h"

namespace zurid::agent {

const char* BuildManifest() { return generated::kBuildManifest; }

}  // namespace zurid::agent
