#pragma once
// The shown state of a repository lives in the status module, below the command line, the server
// and the dashboard; these names stay for the command line's callers.
#include "tavrin/status/status.h"

namespace tavrin::conductor {

using status::DamageOptions;
using status::PublishedDamage;
using status::ShownState;
using status::published_damage;
using status::shown_state;
using status::shown_state_and_damage;

}  // namespace tavrin::conductor
