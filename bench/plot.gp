# The benchmark's plot (bench/run.sh): ns/event against producers, and the
# paced runs' latency, core and floor, against the offered rate. Run in the
# folder that holds bench-producers.dat and bench-latency.dat; writes
# bench-plot.png.
set terminal png size 1400,560
set output "bench-plot.png"
set multiplot layout 1,2
set title "Frame path: ns/event against producers (K = 1)"
set xlabel "producers P"
set ylabel "ns/event"
set logscale x 2
set xtics (1, 4, 16)
set xrange [0.8:20]
set key top left
set grid
plot for [i=0:*] "bench-producers.dat" index i using 1:2 with linespoints title columnheader(2)
unset logscale x
set autoscale x
set xtics auto
set title "Paced: send to consumer 0's Write, core and floor, against the offered rate"
set xlabel "offered frames/s (all cameras)"
set ylabel "latency, us"
set logscale xy
set key top right
# Blocks per K: core p50, core p99, floor p50, floor p99; the floor dashed.
plot for [i=0:*] "bench-latency.dat" index i using 1:2 with linespoints \
     dashtype 1 + (i % 4 >= 2) title columnheader(2)
unset multiplot
