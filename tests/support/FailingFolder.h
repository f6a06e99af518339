#pragma once

#include "files/OutsideFile.h"

#include <cerrno>

/** Makes the reads of every file in a folder fail, as a disk that errs
    (EIO) or one pulled out (ENODEV) would, through
    OutsideFile::failReadsUnder: while in scope, and lifted at its end, so
    that nothing fails after a test. One at a time. */
class FailingFolder
{
public:
    explicit FailingFolder (const juce::File& folderToFail) : folder (folderToFail) {}
    ~FailingFolder() { recover(); }

    /** Every read of a file in the folder fails until recover(). */
    void fail (int error = EIO) const { OutsideFile::failReadsUnder (folder, error, -1); }

    /** Every read of a file in the folder fails for `ms` from now, then succeeds. */
    void failFor (int ms, int error = EIO) const { OutsideFile::failReadsUnder (folder, error, ms); }

    /** Reads succeed again. */
    void recover() const { OutsideFile::failReadsUnder ({}, 0, 0); }

    juce::File folder;
};
