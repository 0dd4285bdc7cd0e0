module trellicast/pion-receiver

go 1.19
