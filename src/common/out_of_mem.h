// The process's allocation-failure handler (std::set_new_handler): records
// the failure with write(2) only (the allocator may be what failed), then
// throws std::bad_alloc at the allocation site.
#pragma once

void HandleOutOfMemFromNew();
