// Builds the Messages home of the listing process benchmark (bench/listing_process.py): the
// large listing of the store benchmark, 20,000 chats with 2,000 SMS twins, and prints the
// listing statement, which the benchmark gives the sqlite3 command line as its baseline.
//
//   listing_bench_home HOME
#include <iostream>

#include "bench/large_listing.hpp"
#include "core/store/conversation_listing.hpp"
#include "tools/fixtures/fixture_home.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: listing_bench_home HOME\n";
    return 2;
  }
  parlivo::fixtures::FixtureHome home(argv[1]);
  parlivo::bench::add_large_listing(home);
  home.write();
  std::cout << parlivo::store::conversation_listing_query(true) << "\n";
  return 0;
}
