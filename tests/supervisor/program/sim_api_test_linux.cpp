// The simulated API's server, here the download endpoint of the program store's tests.
#include "../../api-client/sim_api_test_support.cpp"
