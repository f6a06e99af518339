#pragma once

/** The "long_session" scenario: the message thread's work in sessions far
    larger than usual (10,000 and 100,000 automation passes); prints one
    figure a line. */
void runLongSessionScenario();
