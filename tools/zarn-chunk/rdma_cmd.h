// zarn-chunk --rdma (rdma_cmd.cc): chunk reads and writes whose data moves by
// one-sided RDMA transfers to and from this tool's registered buffers.
#pragma once

// argv[0] is the word after --rdma's; the exit code (2: a usage error).
int RunRdma(int argc, char** argv);
