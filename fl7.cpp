/*
 * Rounds a double to float precision.
 */
#include <opencv2/core.hpp>
// The inner cast drops low bits: 16777217 comes back as 16777216.
double g(double x){ return (double)(float)x; }
