#pragma once

#include "engine/Blob.h"

#include <opencv2/core.hpp>

#include <vector>

// Finds the asymmetric circle grid among a frame's blobs.
//
// The grid's circles sit on a lattice: with rows one unit apart and odd rows shifted by one unit,
// circle c of row r is at (2c + r % 2, r), every point whose two coordinates add up to an even
// number. Seen through a lens the lattice bends and shrinks smoothly, so it is followed from blob
// to blob: from a seed blob and its two nearest independent neighbours, each step predicts where
// the next lattice point is from the steps already taken around it, and takes the blob found
// there. When the blobs so reached hold exactly one complete grid (the grid's outline fitted onto
// them in every way the lattice allows), it is found; strays off the lattice are never taken, and
// two possible grids are no grid.
//
// The order of the points: row by row, patternSize.width points a row, rows 0 to height - 1.
// Row 0 starts at the row's circle that sticks out on the side of the first column (the rows
// that are shifted start one unit in). Of the two orders this leaves (the grid's outline is the
// same read from row 0 or from the last row), the one taken turns clockwise in the image: with x
// to the right and y down, going from the first point along row 0 and then along the first
// column to the last row is a right turn. That is the order of the printed sheet seen from its
// printed side, whatever its roll and tilt: point r * width + c is the object point of row r,
// column c. A mirrored picture of the sheet (a flipped frame) is read in the same turn, so there
// it gives the rows in reverse.
class GridFinder {
public:
    // Lifecycle: circles a row by rows; the rows must be odd in number for the turn to tell the
    // two orders apart (4 x 11 is).
    explicit GridFinder(cv::Size patternSize);

    // Search: true when exactly one complete grid is among the blobs; points then its centres in
    // the order above. False otherwise, with points empty.
    bool find(std::vector<Blob> const& blobs, std::vector<cv::Point2d>& points) const;

private:
    const cv::Size patternSize_;
};
