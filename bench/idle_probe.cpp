// Returns at once. Under Wine its peak resident set is what Wine itself costs
// a program, the floor scale_bench prints beside the Windows build's figures;
// it also stands in for the helper that the tool launches there.
int main() { return 0; }
