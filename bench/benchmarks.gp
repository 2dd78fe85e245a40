# Plots the round-trip and bulk-data figures bench/run_bench.py hands over:
#   gnuplot -e "datadir='DIR'; out='FILE.png'; nservers=N; havexfer=0|1; iperfn=MB/s; iperfd=MB/s; l1='a'; l2='b'; ...; ctics='\"1\" 1, \"10\" 10'" bench/benchmarks.gp
# DIR holds roundtrip.dat and latency.dat (clients, window, one column per
# server; block 0 one at a time, block 1 pipelined) and transfer.dat
# (MiB, upload, offer, QTcpSocket stream), plotted when havexfer is 1,
# with iperf3's medians iperfn (-N -l 8192) and iperfd (default writes) as
# lines when iperfn > 0.
set terminal pngcairo size 1500,950 font ",10"
set output out
set termoption noenhanced
label(i) = value(sprintf("l%d", i))
set multiplot layout 2,3 title "zqNetServer benchmarks (medians; loopback)"
set grid
set logscale x
eval("set xtics (".ctics.")")
set key top left font ",8"
set style data linespoints

set title "Round trips/s, one at a time"
set xlabel "clients"
set logscale y
plot for [i=1:nservers] datadir."/roundtrip.dat" index 0 using 1:(column(i+2)) title label(i)
set title "Round trips/s, pipelined (16 outstanding)"
plot for [i=1:nservers] datadir."/roundtrip.dat" index 1 using 1:(column(i+2)) title label(i)

set title "Median latency (us), one at a time"
plot for [i=1:nservers] datadir."/latency.dat" index 0 using 1:(column(i+2)) title label(i)
set title "Median latency (us), pipelined"
plot for [i=1:nservers] datadir."/latency.dat" index 1 using 1:(column(i+2)) title label(i)

if (havexfer) {
set title "Bulk data, MB/s"
set xlabel "size (MiB)"
set xtics auto
unset logscale y
set yrange [0:*]
if (iperfn > 0) {
plot datadir."/transfer.dat" using 1:2 title "upload", \
     "" using 1:3 title "offer", \
     "" using 1:4 title "QTcpSocket stream", \
     iperfn with lines dashtype 2 title "iperf3 -N -l 8192", \
     iperfd with lines dashtype 3 title "iperf3, default writes"
} else {
plot datadir."/transfer.dat" using 1:2 title "upload", \
     "" using 1:3 title "offer", \
     "" using 1:4 title "QTcpSocket stream"
}
}
unset multiplot
