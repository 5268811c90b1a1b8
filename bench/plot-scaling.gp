# The scaling curve of docs/performance.md from a data file of scaling_bench:
#
#   build/bench/scaling_bench --data build/scaling.dat
#   gnuplot -e "data='build/scaling.dat'; out='docs/scaling.png'" bench/plot-scaling.gp
#
# One row per period, 64 and 256 frames. Left: median
# cycle time against channels, one line per client count; right: against clients, one line
# per channel count. Dashed: the machine's limit for the same work (the raw futex fan-out to
# as many processes plus the copying the cycle must do).
if (!exists("data")) data = 'scaling.dat'
if (!exists("out")) out = 'scaling.png'
set terminal pngcairo size 1100,800 font ',10'
set output out
set multiplot layout 2,2 title "Cycle time against channels and clients (median, us; dashed: the machine's limit)"
set grid
set key top left
set ylabel 'us'
set logscale x 2
periods = "64 256"
clientCounts = "1 4 16"
channelCounts = "2 32 128"
# The points of one line, in the order of its x: frames, then clients or channels fixed.
rows(frames, column, value, xColumn) = sprintf("< awk '!/^#/ && NF && $1 == %s && $%d == %s' '%s' | sort -n -k%d", \
    frames, column, value, data, xColumn)
do for [p = 1:words(periods)] {
    frames = word(periods, p)
    set title sprintf('%s frames at 48 kHz: against channels', frames)
    set xlabel 'channels (each client takes all, in and out)'
    set xrange [1.5:180]
    plot for [k = 1:words(clientCounts)] rows(frames, 3, word(clientCounts, k), 2) using 2:4 \
             with linespoints lw 2 pt 7 lc k title sprintf('N = %s', word(clientCounts, k)), \
         for [k = 1:words(clientCounts)] rows(frames, 3, word(clientCounts, k), 2) using 2:8 \
             with lines dt 2 lw 1.5 lc k notitle
    set title sprintf('%s frames at 48 kHz: against clients', frames)
    set xlabel 'clients'
    set xrange [0.8:20]
    plot for [k = 1:words(channelCounts)] rows(frames, 2, word(channelCounts, k), 3) using 3:4 \
             with linespoints lw 2 pt 7 lc k title sprintf('C = %s', word(channelCounts, k)), \
         for [k = 1:words(channelCounts)] rows(frames, 2, word(channelCounts, k), 3) using 3:8 \
             with lines dt 2 lw 1.5 lc k notitle
}
unset multiplot
