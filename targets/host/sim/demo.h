// The demo: a state in which an update waits on the card — a card made with
// vantrel-card, a package made with vantrel-pack (a DfuSe image of a demo
// application, a Si917 firmware image of about 1 MiB and a radio image of
// about 1.5 MiB, a gzip resource archive with the card's fonts and
// animations and a few megabytes of resources), an older resource set on the
// card for the update to replace, the session file, and boot mode Update.
// The contents are generated (deterministic, compressible like real images).
#pragma once

#include <string>

namespace vantrel_sim {

// Builds the demo's template state in `dir`/template when it is missing;
// `tools_dir` holds vantrel-card and vantrel-pack, `assets_dir` the card's
// assets (fonts, animations; may be missing). False with a reason.
bool demo_prepare(const std::string& dir, const std::string& tools_dir, const std::string& assets_dir,
                  std::string* error);

// Copies a file keeping its holes (a card image is mostly holes: a 1 GiB
// card with a few megabytes on it). False with a reason.
bool copy_file_sparse(const std::string& from, const std::string& to, std::string* error);

// A fresh copy of the template in `dir`/run, replacing the last one.
bool demo_fresh_copy(const std::string& dir, std::string* run_state, std::string* error);

}  // namespace vantrel_sim
