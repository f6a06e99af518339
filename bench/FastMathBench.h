#pragma once

/** The "fastmath" scenario: nanoseconds per value of each transcendental
    function, scalar (FastMath in a loop) and over an array (FastMathBlock),
    in 256-value blocks:

        fastmath.<function>_scalar_ns: FastMath::<function> per value
        fastmath.<function>_block_ns:  FastMathBlock::<function> per value
        fastmath.<function>_lanes<w>_ns: the same on lanes w wide (1, 4, 8:
                                         each width the processor has)
*/
void runFastMathScenario();
