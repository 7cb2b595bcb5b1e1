// export_each_bench IDS_FILE OUTPUT_DIR: exports each conversation whose id is a line of IDS_FILE
// into OUTPUT_DIR, one after another through the export queue, as the window does for a
// selection of several: each call waits for the one before, in one process. HOME names the
// Messages home. Prints the count of ZIPs made; exits 1 on the first failed export.
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "app/application.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: export_each_bench IDS_FILE OUTPUT_DIR\n";
    return 2;
  }
  std::ifstream ids(argv[1]);
  if (!ids) {
    std::cerr << "export_each_bench: cannot read " << argv[1] << "\n";
    return 2;
  }
  parlivo::Application application;
  long made = 0;
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    std::promise<parlivo::commands::CommandOutcome> settled;
    auto outcome = settled.get_future();
    application.dispatcher().dispatch(
        "export_conversation",
        parlivo::commands::Json{{"conversationId", id},
                                {"conversationName", "Banc d’essai " + id},
                                {"selfName", "Moi"},
                                {"outputDirectory", argv[2]},
                                {"exportId", "bench-" + id}},
        [&settled](parlivo::commands::CommandOutcome answer) {
          settled.set_value(std::move(answer));
        });
    const parlivo::commands::CommandOutcome answer = outcome.get();
    if (!answer) {
      std::cerr << "export_each_bench: " << id << ": " << answer.error().dump() << "\n";
      return 1;
    }
    ++made;
  }
  std::cout << made << " ZIP\n";
  return 0;
}
