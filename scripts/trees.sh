# Sourced by the scripts that build: each build tree and the settings it is configured with.
# The application and the tests keep separate trees so switching between running and testing
# never reconfigures (and so rebuilds) either; the benchmarks share the test tree.
# shellcheck disable=SC2034
TEST_TREE=build
TEST_TREE_ARGS=(-DBUILD_TESTING=ON -DQUILLMAR_TEST_HOOKS=ON -DQUILLMAR_BENCH=ON)
# Without the test hooks (automation, plain-HTTP and overridden endpoints).
RUN_TREE=build-run
RUN_TREE_ARGS=(-DBUILD_TESTING=OFF -DQUILLMAR_TEST_HOOKS=OFF -DQUILLMAR_BENCH=OFF)
