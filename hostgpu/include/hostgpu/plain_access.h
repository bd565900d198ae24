#pragma once
// Device code's plain loads and stores, announced to the stand-in before they
// happen: the GCC plugin's pass calls these before each one that may reach
// memory of the kernel (hostgpu/plugin/plain_access_pass.cpp), and an
// instruction the stand-in emulates calls them for the plain accesses the
// instruction makes on a GPU (an ldmatrix's row reads). `site` is a C string:
// the access's "file:line (function)", or the instruction. The stand-in
// checks each against the block's shared allocation and the other threads'
// accesses (hostgpu/src/memory/plain_access.h); outside a kernel they do
// nothing.
extern "C" {
void hostgpu_plain_load(const void* address, unsigned long bytes, const void* site);
void hostgpu_plain_store(const void* address, unsigned long bytes, const void* site);
}
