#pragma once
// The statistics component's events in the service: posted through the tunnel the connection
// manager names for posting, on the coordinator's scheduler and global thread pool; requests for a
// post reach the component through the coordinator.

#include "veyra_us/rtstats/EventPoster.h"

namespace veyra::wiring {

EventPostingPorts MakeServiceEventPostingPorts();

// A post of the pending events: at once (waiting up to 3 seconds for the run) or scheduled. Nothing
// while the statistics component does not run.
void RequestEventPost(bool immediately);

// The tunnel has the pod details: the throughput task is started or re-timed.
void ReviewThroughputEventFrequency();

}  // namespace veyra::wiring
