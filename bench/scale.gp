# Plots the per-client costs bench/run_bench.py hands over:
#   gnuplot -e "datadir='DIR'; out='FILE.png'; xmax=N" bench/scale.gp
# DIR/scale.dat: clients, online us/client, offline us/client, us/message one
# at a time, us/message pipelined, RSS, slab, kernel stack and total KiB/client.
set terminal pngcairo size 1200,900 font ",10"
set output out
set termoption noenhanced
set multiplot layout 2,2 title "Cost per client against the number of clients (medians)"
set grid
set logscale x
set xrange [70:xmax]
set xlabel "clients online"
set key top left font ",8"
set style data linespoints
set yrange [0:*]

set title "Time per client coming online (us)"
plot datadir."/scale.dat" using 1:2 title "online"
set title "Time per client going offline (us)"
plot datadir."/scale.dat" using 1:3 title "offline"
set title "Time per message (us)"
plot datadir."/scale.dat" using 1:4 title "one at a time", "" using 1:5 title "pipelined (16)"
set title "Memory per client (KiB)"
plot datadir."/scale.dat" using 1:6 title "RSS", "" using 1:7 title "slab", \
     "" using 1:8 title "kernel stack", "" using 1:9 title "total"
unset multiplot
