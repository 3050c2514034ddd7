/*
 * RecordingMessenger receives records as wire text, decodes each one and keeps both its text and
 * the full record under one mutex. Tests query it by exact text or by catalogue code.
 * RecordingLogger pairs a fresh messenger with a Logger built on it, so a test can log through the
 * logger and inspect what arrived.
 */
#pragma once

#include "Logger/LogCommons.h"
#include "Logger/Logger.h"
#include "Logger/LoggerUnit.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace QuorixTest {

// A messenger that keeps the text of every record it is given.
class RecordingMessenger : public Quorix::LogMessenger {
public:
    bool write(const std::string& wireText) override {
        Quorix::LogRecord record;
        // Text that does not decode is refused with false and is not kept.
        if (!Quorix::LogCommons::decodeRecord(wireText, record))
            return false;
        std::lock_guard<std::mutex> hold(guard);
        texts.push_back(record.text);
        records.push_back(record);
        return true;
    }
    // Whether a catalogue message of that code was sent; its parameters go to params.
    bool hasMessage(int code, std::string* params = nullptr) {
        std::lock_guard<std::mutex> hold(guard);
        for (const auto& record : records) {
            // Only the first matching record is reported, so params gets the parameters of the
            // earliest message with that code.
            if (record.kind == Quorix::LogRecord::CatalogueMessage && record.code == code) {
                if (params)
                    *params = record.text;
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(guard);
        texts.clear();
        records.clear();
    }
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> hold(guard);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    std::mutex guard;
    std::vector<std::string> texts;
    std::vector<Quorix::LogRecord> records;
};

// Both handles are made per instance, so each test gets its own messenger and logger.
struct RecordingLogger {
    Quorix::CountedHandle<RecordingMessenger> messenger =
        Quorix::CountedHandle<RecordingMessenger>::make();
    Quorix::CountedHandle<Quorix::Logger> logger =
        Quorix::CountedHandle<Quorix::Logger>::make(21, messenger);
};

} // namespace QuorixTest
