// The back-end executable. Built from this file: the development build;
// with TVL_PRODUCTION_BUILD, the production (packaged) build, which
// encrypts its log records with the configured log key; and, in test builds
// only, with TVL_TEST_SEAMS_APP, a development build whose model source the
// tests choose.
#include "main/startup.hpp"
#include "runtime/runtime_paths.hpp"

#ifdef TVL_TEST_SEAMS_APP
#include "separation/vocal_model.hpp"
#endif

#ifdef TVL_PRODUCTION_BUILD
#include <string_view>

#include "runtime/crypt_logger.hpp"
#include "tvl_log_key.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TVL_PRODUCTION_BUILD
  tvl::runtime::set_production_build(true);
  tvl::runtime::set_log_key(std::string_view(reinterpret_cast<const char*>(tvl::generated::kLogKey),
                                    sizeof tvl::generated::kLogKey));
#else
  tvl::runtime::set_production_build(false);
#endif
#ifdef TVL_TEST_SEAMS_APP
  tvl::separation::apply_test_model_source_from_environment();
#endif
  tvl::main::run_process(argc, argv);
}
