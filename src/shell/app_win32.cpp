namespace ostrel::shell::detail {

// Windows has no per-process limit on sockets to lift.
void raise_open_file_limit() {}

}  // namespace ostrel::shell::detail
