#include "entry.hpp"

int main(int argc, char** argv) {
  // The panic policy comes before any other code of ours.
  velmorin::entry::install_panic_hook();
  return velmorin::entry::run(argc, argv);
}
