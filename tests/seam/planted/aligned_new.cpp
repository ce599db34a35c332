// Planted fault: an over-aligned object needs the aligned operator new, which
// has no firmware counterpart.
struct alignas(64) Block {
    unsigned char bytes[64];
};

Block* planted_aligned_new() {
    return new Block();
}
